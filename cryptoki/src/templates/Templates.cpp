/*
 * Builds the PKCS #11 attribute arrays the module answers object queries with: fixed tables for
 * the leading attributes, and make functions that extend a fixed table with values from a storage
 * entry, data object or raw key. Each make function checks its arguments, clears the outputs, then
 * inside guarded() feeds a Builder with borrowed pointers and owned copies. Builder::finish packs
 * the array and the owned copies into one malloc block that a single free releases. Certificate
 * fields come from GnuTLS through small wrappers that release the parsed certificate and every
 * datum GnuTLS allocated.
 */
#include "Templates.h"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "platform/hex.h"

namespace {

// Local names for the PKCS #11 return codes; these are the 0, 2, 5, 7 and 0x82 the header
// documents.
constexpr CK_RV kOk = CKR_OK;
constexpr CK_RV kHostMemory = CKR_HOST_MEMORY;
constexpr CK_RV kGeneralError = CKR_GENERAL_ERROR;
constexpr CK_RV kArgumentsBad = CKR_ARGUMENTS_BAD;
constexpr CK_RV kHandleInvalid = CKR_OBJECT_HANDLE_INVALID;

// The fixed tables and some built templates point straight at these objects; as namespace-scope
// constants they outlive every template, so those pointers never dangle.
constexpr CK_BBOOL kTrue = CK_TRUE;
constexpr CK_BBOOL kFalse = CK_FALSE;
constexpr CK_ULONG ulZero = 0;
constexpr CK_OBJECT_CLASS kSecretKey = CKO_SECRET_KEY;
constexpr CK_OBJECT_CLASS kCertificate = CKO_CERTIFICATE;
constexpr CK_OBJECT_CLASS kPrivateKey = CKO_PRIVATE_KEY;
constexpr CK_OBJECT_CLASS kPublicKey = CKO_PUBLIC_KEY;
constexpr CK_OBJECT_CLASS kData = CKO_DATA;
constexpr CK_KEY_TYPE kDes3 = CKK_DES3;
constexpr CK_KEY_TYPE kRsa = CKK_RSA;
constexpr CK_CERTIFICATE_TYPE kX509 = CKC_X_509;

// The tables hold pointers to the constants above; nobody writes through
// them (CK_ATTRIBUTE has no const form).
constexpr CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length)
{
    return CK_ATTRIBUTE{type, const_cast<void *>(value), length};
}
// Uses the full object size, so attr(CKA_TOKEN, kTrue) gives a one-byte CK_BBOOL value and
// attr(CKA_CERTIFICATE_CATEGORY, ulZero) a CK_ULONG-sized one.
template <class T> constexpr CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const T &value)
{
    return attr(type, &value, sizeof value);
}
// The module's form of an empty value: null pointer, length 0.
constexpr CK_ATTRIBUTE empty(CK_ATTRIBUTE_TYPE type) { return CK_ATTRIBUTE{type, nullptr, 0}; }
constexpr CK_ATTRIBUTE mechanisms()
{
    // The length covers the whole array of 7 mechanisms; the size declared in the header makes it
    // known here before the definition below.
    return attr(CKA_ALLOWED_MECHANISMS, templateMechanisms, sizeof templateMechanisms);
}

// Builds one template: attributes whose values are either borrowed (fixed
// constants, container bytes) or computed here and packed behind the array.
class Builder {
    // The attribute array's end and every owned value are rounded up to this, so each value copied
    // into the block starts at an address suitable for any type.
    static constexpr std::size_t kAlign = alignof(std::max_align_t);

public:
    // The values keep pointing at the table's constants; only the attribute array itself is
    // rebuilt.
    void fixed(const CK_ATTRIBUTE *attributes, unsigned long count)
    {
        for (unsigned long i = 0; i < count; ++i)
            borrowed(attributes[i].type, attributes[i].pValue, attributes[i].ulValueLen);
    }
    void borrowed(CK_ATTRIBUTE_TYPE type, const void *value, std::size_t length)
    {
        // A zero length always stores a null pointer, keeping the empty-value rule even when a
        // caller passes a non-null pointer with length 0.
        items_.push_back(Item{type, length == 0 ? nullptr : value, length, {}, false});
    }
    void borrowed(CK_ATTRIBUTE_TYPE type, const OCTET_STRING_t *value)
    {
        // A missing string, a null buffer or a non-positive size all become an empty value;
        // otherwise the item points into the string's buffer, which must stay unchanged while the
        // template is used.
        if (value == nullptr || value->buf == nullptr || value->size <= 0)
            borrowed(type, nullptr, 0);
        else
            borrowed(type, value->buf, static_cast<std::size_t>(value->size));
    }
    void owned(CK_ATTRIBUTE_TYPE type, const void *value, std::size_t length)
    {
        const auto *bytes = static_cast<const unsigned char *>(value);
        // The bytes are copied now, so the source may be a local or a GnuTLS buffer freed right
        // after; length 0 gives an ordinary empty item with no copy.
        Item item{type, nullptr, length, {}, length > 0};
        if (length > 0)
            item.bytes.assign(bytes, bytes + length);
        items_.push_back(std::move(item));
    }
    // Goes through owned because value is a parameter that dies on return; borrowing its address
    // would leave a dangling pointer.
    void ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { owned(type, &value, sizeof value); }
    void empty(CK_ATTRIBUTE_TYPE type) { borrowed(type, nullptr, 0); }

    // The finished template as one malloc'd block; false when out of memory.
    bool finish(CK_ATTRIBUTE **out, unsigned long *count)
    {
        // Layout: the attribute array first, then each owned value at a rounded offset. With
        // kAlign 16 on an LP64 platform, three 24-byte attributes take 72 bytes rounded to 80; a
        // 5-byte owned value then fills 80 to 95 and the next starts at 96.
        auto rounded = [](std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; };
        std::size_t total = rounded(items_.size() * sizeof(CK_ATTRIBUTE));
        for (const Item &item : items_) {
            if (item.isOwned)
                total += rounded(item.bytes.size());
        }
        // An empty builder still gets a one-byte block, so a successful finish never hands out
        // null, which the free functions would reject.
        auto *block = static_cast<unsigned char *>(std::malloc(total == 0 ? 1 : total));
        // Nothing has been written to *out or *count yet, so they keep the values validOutputs
        // set.
        if (block == nullptr)
            return false;
        auto *attributes = reinterpret_cast<CK_ATTRIBUTE *>(block);
        // The same rounding as the sizing loop above, so every offset stays inside total.
        std::size_t offset = rounded(items_.size() * sizeof(CK_ATTRIBUTE));
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const Item &item = items_[i];
            attributes[i].type = item.type;
            attributes[i].ulValueLen = item.length;
            if (item.isOwned) {
                std::memcpy(block + offset, item.bytes.data(), item.bytes.size());
                attributes[i].pValue = block + offset;
                offset += rounded(item.bytes.size());
            } else {
                // Borrowed values, and owned ones of length 0, keep their stored pointer, which
                // for the latter is null.
                attributes[i].pValue = const_cast<void *>(item.value);
            }
        }
        *out = attributes;
        *count = items_.size();
        return true;
    }

private:
    // isOwned selects the field in use: bytes holds an owned copy, value a borrowed pointer the
    // builder never frees.
    struct Item {
        CK_ATTRIBUTE_TYPE type;
        const void *value;
        std::size_t length;
        std::vector<unsigned char> bytes;
        bool isOwned;
    };
    // Kept in call order, which becomes the attribute order of the finished template.
    std::vector<Item> items_;
};

// Releases what GnuTLS allocated.
struct GnutlsDatum {
    gnutls_datum_t d{nullptr, 0};
    // Frees whatever GnuTLS stored in d when the wrapper leaves scope, so every early return in
    // the callers releases it.
    ~GnutlsDatum() { gnutls_free(d.data); }
};

struct Certificate {
    // Stays null until init succeeds; the destructor deinitialises only a non-null handle.
    gnutls_x509_crt_t crt = nullptr;
    ~Certificate()
    {
        if (crt != nullptr)
            gnutls_x509_crt_deinit(crt);
    }
    // false when the DER is not a certificate GnuTLS reads.
    bool import(const OCTET_STRING_t &der)
    {
        // Empty DER fails before GnuTLS is called at all.
        if (der.buf == nullptr || der.size <= 0 || gnutls_x509_crt_init(&crt) < 0)
            return false;
        // The positive-size check above keeps this cast from turning a negative size into a huge
        // length.
        gnutls_datum_t datum{der.buf, static_cast<unsigned int>(der.size)};
        return gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER) >= 0;
    }
};

bool isEmpty(const OCTET_STRING_t &s) { return s.buf == nullptr || s.size <= 0; }

// The DER of the subject (or issuer) name; false on a GnuTLS fault.
bool exportName(gnutls_x509_crt_t crt, bool issuer, GnutlsDatum &der)
{
    gnutls_x509_dn_t dn = nullptr;
    // Reads the issuer or subject name from the parsed certificate and exports it as DER into der,
    // whose GnuTLS buffer the GnutlsDatum later frees.
    int rc = issuer ? gnutls_x509_crt_get_issuer(crt, &dn) : gnutls_x509_crt_get_subject(crt, &dn);
    return rc >= 0 && gnutls_x509_dn_export2(dn, GNUTLS_X509_FMT_DER, &der.d) >= 0;
}

// CK_DATE of a certificate time in UTC; empty when GnuTLS reports none.
void addDate(Builder &b, CK_ATTRIBUTE_TYPE type, time_t when)
{
    struct tm utc {};
    // A time of (time_t)-1, or one gmtime_r cannot convert, becomes an empty date.
    if (when == static_cast<time_t>(-1) || gmtime_r(&when, &utc) == nullptr) {
        b.empty(type);
        return;
    }
    char text[32];
    // Only a four-digit year yields exactly the 8 characters YYYYMMDD; any other length, such as a
    // year past 9999, gives an empty date instead of a malformed CK_DATE.
    if (std::strftime(text, sizeof text, "%Y%m%d", &utc) != 8) {
        b.empty(type);
        return;
    }
    // CK_DATE holds three character fields with no terminator, so the digits are copied by
    // position: 4 for the year, 2 for the month, 2 for the day.
    CK_DATE date;
    std::memcpy(date.year, text, 4);
    std::memcpy(date.month, text + 4, 2);
    std::memcpy(date.day, text + 6, 2);
    b.owned(type, &date, sizeof date);
}

// Modulus and exponent of the certificate's RSA key, as GnuTLS gives them.
struct RsaPublic {
    GnutlsDatum m, e;
    bool read(gnutls_x509_crt_t crt) { return gnutls_x509_crt_get_pk_rsa_raw(crt, &m.d, &e.d) >= 0; }
};

// The size of a big-endian unsigned number in whole bytes, leading zero
// bytes not counted, as bits.
CK_ULONG byteBits(const unsigned char *value, std::size_t length)
{
    // Example: a 257-byte modulus with one leading zero byte gives 256 bytes, 2048 bits; an empty
    // or all-zero value gives 0. The top byte's bits are not examined, so 255 bytes starting with
    // 0x01 still count as 2040.
    while (length > 0 && *value == 0) {
        ++value;
        --length;
    }
    return static_cast<CK_ULONG>(length) * 8;
}

// Key attributes taken from a certificate: subject, modulus bits (the key
// size GnuTLS reports), modulus and exponent. 7 when the certificate does
// not read, 5 when it has no RSA key or a field cannot be read; nothing is
// added then.
CK_RV addCertificateKey(Builder &b, const OCTET_STRING_t &certDer)
{
    Certificate cert;
    if (!cert.import(certDer))
        return kArgumentsBad;
    unsigned int bits = 0;
    RsaPublic rsa;
    GnutlsDatum subject;
    // Every GnuTLS read is checked before anything is added, so an early return leaves the builder
    // unchanged; short-circuiting also skips the key read when the algorithm is not RSA.
    if (gnutls_x509_crt_get_pk_algorithm(cert.crt, &bits) != GNUTLS_PK_RSA || !rsa.read(cert.crt) ||
        !exportName(cert.crt, false, subject))
        return kGeneralError;
    b.owned(CKA_SUBJECT, subject.d.data, subject.d.size);
    // These bits are the key size GnuTLS reports, not whole bytes counted by byteBits as in the
    // certificate template.
    b.ulong(CKA_MODULUS_BITS, bits);
    b.owned(CKA_MODULUS, rsa.m.d.data, rsa.m.d.size);
    b.owned(CKA_PUBLIC_EXPONENT, rsa.e.d.data, rsa.e.d.size);
    return kOk;
}

void addLabelAndId(Builder &b, const StorageContainer_t &entry)
{
    // Both are borrowed from the entry; a missing label gives an empty CKA_LABEL.
    b.borrowed(CKA_LABEL, entry.label);
    b.borrowed(CKA_ID, &entry.pkcsID);
}

// Hands out a finished template; 2 when it cannot be allocated, else the
// result of the building.
CK_RV finish(Builder &b, CK_RV result, CK_ATTRIBUTE **out, unsigned long *count)
{
    // A failed allocation replaces any result with 2; otherwise the build's result, error or not,
    // goes out together with the template.
    if (!b.finish(out, count))
        return kHostMemory;
    return result;
}

CK_RV freeTemplate(CK_ATTRIBUTE *attributes)
{
    // One free releases the array and every owned value, which share the block; borrowed values
    // are not touched.
    if (attributes == nullptr)
        return kArgumentsBad;
    std::free(attributes);
    return kOk;
}

bool validOutputs(CK_ATTRIBUTE **out, unsigned long *count)
{
    // Outputs are cleared only once both pointers are usable, so every later failure that builds
    // nothing leaves them null and 0.
    if (out == nullptr || count == nullptr)
        return false;
    *out = nullptr;
    *count = 0;
    return true;
}

template <class Make> CK_RV guarded(Make make)
{
    // Builder grows vectors and copies bytes, which may throw; exceptions must not reach the C
    // callers, so bad_alloc becomes 2 and anything else 5, with the outputs still cleared because
    // finish writes them last.
    try {
        return make();
    } catch (const std::bad_alloc &) {
        return kHostMemory;
    } catch (...) {
        return kGeneralError;
    }
}

}  // namespace

const CK_MECHANISM_TYPE templateMechanisms[7] = {CKM_DES3_CBC,     CKM_DES3_CBC_PAD,          CKM_DES3_ECB,
                                                 CKM_DES3_KEY_GEN, CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS,
                                                 CKM_SHA1_RSA_PKCS};

// The user key is sensitive, unextractable and trusted, may wrap, unwrap and derive but not
// encrypt or decrypt; secondaryKey below flips each of these flags.
const CK_ATTRIBUTE userKey[] = {attr(CKA_CLASS, kSecretKey),
                                attr(CKA_TOKEN, kTrue),
                                attr(CKA_LOCAL, kTrue),
                                attr(CKA_KEY_TYPE, kDes3),
                                mechanisms(),
                                attr(CKA_SENSITIVE, kTrue),
                                attr(CKA_EXTRACTABLE, kFalse),
                                attr(CKA_ALWAYS_SENSITIVE, kTrue),
                                attr(CKA_NEVER_EXTRACTABLE, kTrue),
                                attr(CKA_TRUSTED, kTrue),
                                attr(CKA_ENCRYPT, kFalse),
                                attr(CKA_DECRYPT, kFalse),
                                attr(CKA_WRAP, kTrue),
                                attr(CKA_UNWRAP, kTrue),
                                attr(CKA_DERIVE, kTrue)};
// Counts come from the arrays themselves, so they follow any edit; the figures noted in the header
// are only comments.
const unsigned long userKeyCount = sizeof userKey / sizeof userKey[0];

const CK_ATTRIBUTE secondaryKey[] = {attr(CKA_CLASS, kSecretKey),
                                     attr(CKA_TOKEN, kTrue),
                                     attr(CKA_LOCAL, kTrue),
                                     attr(CKA_KEY_TYPE, kDes3),
                                     mechanisms(),
                                     attr(CKA_SENSITIVE, kFalse),
                                     attr(CKA_EXTRACTABLE, kTrue),
                                     attr(CKA_ALWAYS_SENSITIVE, kFalse),
                                     attr(CKA_NEVER_EXTRACTABLE, kFalse),
                                     attr(CKA_TRUSTED, kFalse),
                                     attr(CKA_ENCRYPT, kTrue),
                                     attr(CKA_DECRYPT, kTrue),
                                     attr(CKA_WRAP, kFalse),
                                     attr(CKA_UNWRAP, kFalse),
                                     attr(CKA_DERIVE, kFalse)};
const unsigned long secondaryKeyCount = sizeof secondaryKey / sizeof secondaryKey[0];

// Only the leading part: makeCertTemplate appends the per-certificate values after these entries.
const CK_ATTRIBUTE certTemplate[] = {attr(CKA_CLASS, kCertificate),
                                     attr(CKA_CERTIFICATE_TYPE, kX509),
                                     attr(CKA_TOKEN, kTrue),
                                     attr(CKA_LOCAL, kFalse),
                                     mechanisms(),
                                     attr(CKA_SENSITIVE, kFalse),
                                     attr(CKA_EXTRACTABLE, kTrue),
                                     attr(CKA_ALWAYS_SENSITIVE, kFalse),
                                     attr(CKA_NEVER_EXTRACTABLE, kFalse),
                                     attr(CKA_TRUSTED, kFalse),
                                     attr(CKA_ENCRYPT, kTrue),
                                     attr(CKA_VERIFY, kTrue),
                                     attr(CKA_PRIVATE, kTrue),
                                     attr(CKA_MODIFIABLE, kTrue),
                                     attr(CKA_CERTIFICATE_CATEGORY, ulZero),
                                     empty(CKA_OBJECT_ID),
                                     empty(CKA_APPLICATION)};
const unsigned long certTemplateCount = sizeof certTemplate / sizeof certTemplate[0];

const CK_ATTRIBUTE pkeyTemplate[] = {attr(CKA_CLASS, kPrivateKey),
                                     attr(CKA_KEY_TYPE, kRsa),
                                     attr(CKA_TOKEN, kTrue),
                                     attr(CKA_LOCAL, kTrue),
                                     mechanisms(),
                                     attr(CKA_SENSITIVE, kTrue),
                                     attr(CKA_EXTRACTABLE, kFalse),
                                     attr(CKA_ALWAYS_SENSITIVE, kTrue),
                                     attr(CKA_NEVER_EXTRACTABLE, kTrue),
                                     attr(CKA_TRUSTED, kFalse),
                                     attr(CKA_DECRYPT, kTrue),
                                     attr(CKA_SIGN, kTrue),
                                     attr(CKA_SIGN_RECOVER, kFalse),
                                     attr(CKA_PRIVATE, kTrue),
                                     attr(CKA_MODIFIABLE, kFalse),
                                     attr(CKA_UNWRAP, kFalse),
                                     attr(CKA_DERIVE, kFalse),
                                     attr(CKA_ALWAYS_AUTHENTICATE, kFalse),
                                     empty(CKA_OBJECT_ID),
                                     empty(CKA_APPLICATION)};
const unsigned long pkeyTemplateCount = sizeof pkeyTemplate / sizeof pkeyTemplate[0];

// Unlike the other tables, the public key lists CKA_ALLOWED_MECHANISMS empty and carries empty
// start and end dates.
const CK_ATTRIBUTE pubkeyTemplate[] = {attr(CKA_CLASS, kPublicKey),
                                       attr(CKA_KEY_TYPE, kRsa),
                                       attr(CKA_TOKEN, kTrue),
                                       attr(CKA_LOCAL, kFalse),
                                       empty(CKA_ALLOWED_MECHANISMS),
                                       attr(CKA_SENSITIVE, kTrue),
                                       attr(CKA_EXTRACTABLE, kFalse),
                                       attr(CKA_ALWAYS_SENSITIVE, kTrue),
                                       attr(CKA_NEVER_EXTRACTABLE, kTrue),
                                       attr(CKA_TRUSTED, kFalse),
                                       attr(CKA_ENCRYPT, kTrue),
                                       attr(CKA_VERIFY, kTrue),
                                       attr(CKA_PRIVATE, kFalse),
                                       attr(CKA_MODIFIABLE, kFalse),
                                       attr(CKA_WRAP, kFalse),
                                       attr(CKA_UNWRAP, kTrue),
                                       empty(CKA_OBJECT_ID),
                                       empty(CKA_START_DATE),
                                       empty(CKA_END_DATE),
                                       empty(CKA_APPLICATION)};
const unsigned long pubkeyTemplateCount = sizeof pubkeyTemplate / sizeof pubkeyTemplate[0];

CK_RV makeCertTemplate(StorageContainer_t *entry, CK_ATTRIBUTE **out, unsigned long *count)
{
    // A null entry returns before the outputs are touched; otherwise they are cleared before the
    // entry kind is checked.
    if (entry == nullptr || !validOutputs(out, count) || entry->data.present != StorageItem_PR_x509pair)
        return kArgumentsBad;
    const OCTET_STRING_t &certDer = entry->data.choice.x509pair.certDer;
    if (isEmpty(certDer))
        return kHandleInvalid;
    return guarded([&]() -> CK_RV {
        Builder b;
        // CKA_VALUE, label and id go in before parsing, so a certificate GnuTLS rejects still
        // yields a template with them.
        b.fixed(certTemplate, certTemplateCount);
        b.borrowed(CKA_VALUE, &certDer);
        addLabelAndId(b, *entry);

        Certificate cert;
        if (!cert.import(certDer))
            return finish(b, kArgumentsBad, out, count);
        GnutlsDatum issuer, subject;
        if (!exportName(cert.crt, true, issuer) || !exportName(cert.crt, false, subject))
            return finish(b, kArgumentsBad, out, count);
        b.owned(CKA_ISSUER, issuer.d.data, issuer.d.size);
        b.owned(CKA_SUBJECT, subject.d.data, subject.d.size);

        std::size_t serialSize = 0;
        // Size query: with a null buffer GnuTLS must answer with the short-buffer error and the
        // needed size; any other answer, success included, counts as unreadable.
        if (gnutls_x509_crt_get_serial(cert.crt, nullptr, &serialSize) != GNUTLS_E_SHORT_MEMORY_BUFFER)
            return finish(b, kArgumentsBad, out, count);
        std::vector<unsigned char> serial(serialSize);
        if (gnutls_x509_crt_get_serial(cert.crt, serial.data(), &serialSize) < 0)
            return finish(b, kArgumentsBad, out, count);
        b.owned(CKA_SERIAL_NUMBER, serial.data(), serialSize);

        // The first e-mail address of the subject, as text.
        std::size_t emailSize = 0;
        // Index 0 of the PKCS #9 e-mail OID in the subject, first asked for its size with a null
        // buffer.
        int rc = gnutls_x509_crt_get_dn_by_oid(cert.crt, GNUTLS_OID_PKCS9_EMAIL, 0, 0, nullptr, &emailSize);
        if (rc == GNUTLS_E_SHORT_MEMORY_BUFFER && emailSize > 0) {
            std::vector<char> email(emailSize);
            rc = gnutls_x509_crt_get_dn_by_oid(cert.crt, GNUTLS_OID_PKCS9_EMAIL, 0, 0, email.data(), &emailSize);
            if (rc < 0)
                return finish(b, kArgumentsBad, out, count);
            // The length comes from strlen, so it ends at the first zero byte in the buffer rather
            // than at emailSize.
            b.owned(kAttributeNssEmail, email.data(), std::strlen(email.data()));
        } else if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE || rc >= 0) {
            // Reached when the subject has no e-mail or the size query succeeds; the attribute is
            // then present but empty.
            b.empty(kAttributeNssEmail);
        } else {
            // Any other GnuTLS error ends the build with 7 and the attributes added so far.
            return finish(b, kArgumentsBad, out, count);
        }

        addDate(b, CKA_START_DATE, gnutls_x509_crt_get_activation_time(cert.crt));
        addDate(b, CKA_END_DATE, gnutls_x509_crt_get_expiration_time(cert.crt));

        RsaPublic rsa;
        if (!rsa.read(cert.crt))
            return finish(b, kArgumentsBad, out, count);
        // Whole bytes via byteBits, e.g. 256 bytes after leading zeros give 2048.
        b.ulong(CKA_MODULUS_BITS, byteBits(rsa.m.d.data, rsa.m.d.size));
        return finish(b, kOk, out, count);
    });
}

CK_RV makeKeyTemplate(StorageContainer_t *entry, CK_ATTRIBUTE **out, unsigned long *count)
{
    if (entry == nullptr || !validOutputs(out, count))
        return kArgumentsBad;
    const StorageItem_t &item = entry->data;
    // Only the two pair kinds carry a private key; any other kind, or an empty key, yields 0x82
    // before any building.
    const OCTET_STRING_t *privateKey = item.present == StorageItem_PR_x509pair ? &item.choice.x509pair.privateKey
        : item.present == StorageItem_PR_rsaPair                               ? &item.choice.rsaPair.privateKey
                                                                               : nullptr;
    if (privateKey == nullptr || isEmpty(*privateKey))
        return kHandleInvalid;
    return guarded([&]() -> CK_RV {
        Builder b;
        b.fixed(pkeyTemplate, pkeyTemplateCount);
        CK_RV result = kOk;
        // An x509pair without certificate DER keeps result 0 and gets no key attributes; an
        // rsaPair without m gets none either.
        if (item.present == StorageItem_PR_x509pair) {
            if (!isEmpty(item.choice.x509pair.certDer))
                result = addCertificateKey(b, item.choice.x509pair.certDer);
        } else if (!isEmpty(item.choice.rsaPair.m)) {
            const OCTET_STRING_t &m = item.choice.rsaPair.m;
            b.ulong(CKA_MODULUS_BITS, byteBits(m.buf, static_cast<std::size_t>(m.size)));
            // The modulus is copied but the exponent borrowed, so this template depends on the
            // entry's e staying unchanged.
            b.owned(CKA_MODULUS, m.buf, static_cast<std::size_t>(m.size));
            b.borrowed(CKA_PUBLIC_EXPONENT, &item.choice.rsaPair.e);
        }
        // Added whatever result holds, after the key attributes, so a failed certificate read
        // still leaves label and id.
        addLabelAndId(b, *entry);
        return finish(b, result, out, count);
    });
}

CK_RV makePubKeyTemplate(StorageContainer_t *entry, CK_ATTRIBUTE **out, unsigned long *count)
{
    if (entry == nullptr || !validOutputs(out, count))
        return kArgumentsBad;
    const StorageItem_t &item = entry->data;
    // For an x509pair only the DER's presence is checked here; whether it holds an RSA key is
    // found while building. Other entry kinds have no public key.
    bool hasPublic = item.present == StorageItem_PR_x509pair
        ? !isEmpty(item.choice.x509pair.certDer)
        : item.present == StorageItem_PR_rsaPair && !isEmpty(item.choice.rsaPair.m) && !isEmpty(item.choice.rsaPair.e);
    if (!hasPublic)
        return kHandleInvalid;
    return guarded([&]() -> CK_RV {
        Builder b;
        b.fixed(pubkeyTemplate, pubkeyTemplateCount);
        CK_RV result = kOk;
        if (item.present == StorageItem_PR_rsaPair) {
            const OCTET_STRING_t &m = item.choice.rsaPair.m;
            const OCTET_STRING_t &e = item.choice.rsaPair.e;
            // An RSA pair has no certificate, so CKA_SUBJECT is present but empty; modulus and
            // exponent are both copied here.
            b.empty(CKA_SUBJECT);
            b.ulong(CKA_MODULUS_BITS, byteBits(m.buf, static_cast<std::size_t>(m.size)));
            b.owned(CKA_MODULUS, m.buf, static_cast<std::size_t>(m.size));
            b.owned(CKA_PUBLIC_EXPONENT, e.buf, static_cast<std::size_t>(e.size));
        } else {
            result = addCertificateKey(b, item.choice.x509pair.certDer);
        }
        addLabelAndId(b, *entry);
        return finish(b, result, out, count);
    });
}

CK_RV makeDataTemplate(File_t *object, CK_ATTRIBUTE **out, unsigned long *count)
{
    if (object == nullptr || !validOutputs(out, count))
        return kArgumentsBad;
    return guarded([&]() -> CK_RV {
        Builder b;
        // Class and flags point at the namespace constants; name and data are borrowed from
        // object.
        b.borrowed(CKA_CLASS, &kData, sizeof kData);
        b.borrowed(CKA_LABEL, &object->name);
        b.borrowed(CKA_VALUE, &object->data);
        b.borrowed(CKA_TOKEN, &kTrue, sizeof kTrue);
        b.borrowed(CKA_PRIVATE, &kTrue, sizeof kTrue);
        b.empty(CKA_OBJECT_ID);
        b.borrowed(CKA_MODIFIABLE, &kFalse, sizeof kFalse);
        b.empty(CKA_APPLICATION);
        return finish(b, kOk, out, count);
    });
}

CK_RV makeTempKeyTemplate(const unsigned char *value, unsigned long length, CK_KEY_TYPE keyType, CK_ATTRIBUTE **out,
                          unsigned long *count)
{
    // A null value passes only with length 0, which Builder turns into an empty CKA_VALUE.
    if (!validOutputs(out, count) || (value == nullptr && length != 0))
        return kArgumentsBad;
    return guarded([&]() -> CK_RV {
        Builder b;
        b.borrowed(CKA_CLASS, &kSecretKey, sizeof kSecretKey);
        // keyType is copied because it is a parameter; value is borrowed and must outlive the
        // template.
        b.ulong(CKA_KEY_TYPE, keyType);
        b.borrowed(CKA_VALUE, value, length);
        return finish(b, kOk, out, count);
    });
}

// The count is unused: the single block from Builder::finish frees in one call whatever its size.
CK_RV freeCertTemplate(CK_ATTRIBUTE *attributes, unsigned long) { return freeTemplate(attributes); }
CK_RV freeKeyTemplate(CK_ATTRIBUTE *attributes, unsigned long) { return freeTemplate(attributes); }
CK_RV freePubKeyTemplate(CK_ATTRIBUTE *attributes, unsigned long) { return freeTemplate(attributes); }
CK_RV freeDataTemplate(CK_ATTRIBUTE *attributes, unsigned long) { return freeTemplate(attributes); }
CK_RV freeTempKeyTemplate(CK_ATTRIBUTE *attributes, unsigned long) { return freeTemplate(attributes); }

CK_RV ensureEntryLabel(StorageContainer_t *entry)
{
    if (entry == nullptr)
        return kArgumentsBad;
    // A non-empty label is kept; a present but empty one is overwritten below.
    if (entry->label != nullptr && !isEmpty(*entry->label))
        return kOk;
    const std::size_t n = isEmpty(entry->pkcsID) ? 0 : static_cast<std::size_t>(entry->pkcsID.size);
    // Without a pkcsID nothing is written and the entry stays unlabeled, still with result 0.
    if (n == 0)
        return kOk;  // nothing to name it after
    // The label is twice as long as the id and its length goes to OCTET_STRING_fromBuf as an int,
    // so ids above INT_MAX/2 bytes are refused.
    if (n > static_cast<std::size_t>(INT_MAX / 2))
        return kGeneralError;
    std::string text;
    try {
        // Example: a pkcsID of bytes 0x0A 0xFF gives the four characters 0AFF.
        text.reserve(2 * n);
        for (std::size_t i = 0; i < n; ++i)
            halvane::hex::appendByte(text, entry->pkcsID.buf[i], halvane::hex::Case::Upper);
    } catch (const std::bad_alloc &) {
        return kHostMemory;
    }
    if (entry->label == nullptr) {
        // A missing label is allocated zeroed before it is filled; an existing empty one is
        // reused.
        entry->label = static_cast<OCTET_STRING_t *>(std::calloc(1, sizeof(OCTET_STRING_t)));
        if (entry->label == nullptr)
            return kHostMemory;
    }
    // Copies the hex text into the label, which then belongs to the entry.
    if (OCTET_STRING_fromBuf(entry->label, text.data(), static_cast<int>(text.size())) != 0)
        return kHostMemory;
    return kOk;
}
